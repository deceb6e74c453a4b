' Classes: fields, Property Get/Let/Set, Default, Initialize/Terminate, Me, Private.
Class Counter
  Private m_count
  Private m_owner
  Public Name

  Private Sub Class_Initialize()
    m_count = 0
    Name = "unnamed"
    Console.WriteLine "init"
  End Sub

  Private Sub Class_Terminate()
    Console.WriteLine "terminate " & Name
  End Sub

  Public Default Property Get Count
    Count = m_count
  End Property

  Public Property Let Count(value)
    If value < 0 Then Err.Raise 5
    m_count = value
  End Property

  Public Property Get Owner
    Set Owner = m_owner
  End Property

  Public Property Set Owner(value)
    Set m_owner = value
  End Property

  Public Function Increment(ByVal by)
    m_count = m_count + by
    Set Increment = Me
  End Function

  Private Function Secret
    Secret = "hidden"
  End Function

  Public Function Reveal
    Reveal = Secret() & " via " & TypeName(Me)
  End Function
End Class

Dim c, d
Set c = New Counter
c.Name = "first"
c.Count = 2
c.Increment(3).Increment 1
Console.WriteLine "count " & c.Count & " default " & c & " sum " & (c + 1)
Console.WriteLine c.Reveal
Console.WriteLine TypeName(c) & " " & IsObject(c) & " " & VarType(c)

Set d = New Counter
d.Name = "second"
Set c.Owner = d
Console.WriteLine "owner " & c.Owner.Name

On Error Resume Next
c.Count = -1
Console.WriteLine "let raised " & Err.Number & ", count still " & c.Count
Err.Clear
Console.WriteLine c.Secret
Console.WriteLine "private " & Err.Number & " " & Err.Description
Err.Clear
Set c.Count = d
Console.WriteLine "no property set " & Err.Number
On Error GoTo 0

Set d = Nothing
Console.WriteLine "d released, still held by c"
Set c = Nothing
Console.WriteLine "done"

' An instance in a local variable ends when its procedure returns.
Sub UseOne
  Dim t
  Set t = New Counter
  t.Name = "local"
End Sub
UseOne
Console.WriteLine "after UseOne"
